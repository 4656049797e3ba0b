#include "modules/staging/make_room.h"

namespace corvane::staging {

bool hub_dir_referenced_by_any(std::string_view folder_name, std::string_view repo_id,
                               std::span<const std::string> census) {
    for (const auto& text : census) {
        if (text.find(folder_name) != std::string::npos || text.find(repo_id) != std::string::npos) return true;
    }
    return false;
}

boost::asio::awaitable<void> make_room_for_model(MakeRoomRequest, std::shared_ptr<const ModuleContext>) { co_return; }

}  // namespace corvane::staging
