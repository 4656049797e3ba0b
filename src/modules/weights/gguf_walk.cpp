#include "modules/weights/gguf_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/text.h"
#include "fs/descriptor.h"
#include "fs/fd.h"
#include "fs/open_no_links.h"

namespace corvane::weights {
namespace {

namespace fsys = std::filesystem;
using DirKey = std::pair<dev_t, ino_t>;

bool is_model_gguf(std::string_view name) {
    const std::string lower = text::to_lower_ascii(name);
    return lower.ends_with(".gguf") && !lower.starts_with("mmproj");
}

// Each level below holds its directory open while the walk is below it: a
// tree deeper than any snapshot has is not read further than this rather
// than use up the process's descriptors.
constexpr int kMaxDepth = 64;

// Each entry is looked at by name relative to its opened directory, so a
// snapshot of many files does not resolve its whole path once per file.
// Links are followed, to files and to directories alike, as a path walk would.
void walk(int dir, int depth, const std::string& prefix, std::set<DirKey>& visited, std::vector<std::string>& out) {
    auto names = fs::directory_entry_names_at(dir);
    if (!names) return;
    for (const auto& name : *names) {
        std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, 0) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth || !visited.insert({st.st_dev, st.st_ino}).second) continue;
            fs::UniqueFd sub(fs::openat_retrying(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (sub.valid()) walk(sub.get(), depth + 1, relative, visited, out);
        } else if (is_model_gguf(name)) {
            out.push_back(std::move(relative));
        }
    }
}

}  // namespace

void gguf_files_walk(const fsys::path& directory, std::string_view prefix, std::vector<std::string>& out) {
    std::set<DirKey> visited;
    fs::UniqueFd opened(fs::openat_retrying(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return;
    struct stat st {};
    if (::fstat(opened.get(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
    walk(opened.get(), 0, std::string(prefix), visited, out);
}

std::vector<std::string> gguf_files_walk(const fsys::path& directory) {
    std::vector<std::string> out;
    gguf_files_walk(directory, "", out);
    return out;
}

}  // namespace corvane::weights
