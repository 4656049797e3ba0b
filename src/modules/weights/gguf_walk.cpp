#include "modules/weights/gguf_walk.h"

#include "fs/file_io.h"

#include <dirent.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <utility>

#include "base/text.h"

namespace corvane::weights {
namespace {

namespace fsys = std::filesystem;
using DirKey = std::pair<dev_t, ino_t>;

bool is_model_gguf(std::string_view name) {
    const std::string lower = text::to_lower_ascii(name);
    return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

void walk(const fsys::path& dir, const std::string& prefix, std::set<DirKey>& visited, std::vector<std::string>& out) {
    auto names = fs::directory_entry_names(dir);
    if (!names) return;
    for (const auto& name : *names) {
        const fsys::path entry = dir / name;
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::stat(entry.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (visited.insert({st.st_dev, st.st_ino}).second) walk(entry, relative, visited, out);
        } else if (is_model_gguf(name)) {
            out.push_back(std::move(relative));
        }
    }
}

}  // namespace

void gguf_files_walk(const fsys::path& directory, std::string_view prefix, std::vector<std::string>& out) {
    std::set<DirKey> visited;
    struct stat st {};
    if (::stat(directory.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
    walk(directory, std::string(prefix), visited, out);
}

std::vector<std::string> gguf_files_walk(const fsys::path& directory) {
    std::vector<std::string> out;
    gguf_files_walk(directory, "", out);
    return out;
}

}  // namespace corvane::weights
