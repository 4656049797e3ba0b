#include "rt/thread.h"

#include <pthread.h>

namespace corvane::rt {

void set_current_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, kThreadNameMax));
  // Only fails for names over the limit, which the cut rules out.
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[kThreadNameMax + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace corvane::rt
