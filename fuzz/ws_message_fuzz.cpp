// Feeds arbitrary bytes to the controller frame decoder and, for a frame it
// accepts, to the payload decoders the session applies itself. An accepted
// envelope must survive the encoder: what is sent back for a decoded message
// reads as the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/ws_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto message = corvane::decode_ws_message(frame);
  if (!message) return 0;

  auto again = corvane::decode_ws_message(corvane::encode_ws_message(*message));
  if (!again) std::abort();
  if (again->type != message->type || again->request_id != message->request_id ||
      !(again->payload == message->payload) || again->timestamp != message->timestamp)
    std::abort();

  // Any payload may arrive under any type, so every decoder sees every payload.
  (void)corvane::decode_register_ack(message->payload);
  (void)corvane::decode_register_rejected(message->payload);
  if (auto advice = corvane::decode_eviction_advice_response(message->payload)) {
    for (const auto& model : advice->allowed) (void)model.hf_repo.size();
  }
  (void)corvane::decode_transfer_grant_refresh_response(message->payload);
  return 0;
}
