/*
 * Gives a module name that has a command table but no implementation an object that answers for
 * it: it reports itself unavailable and refuses each command with an error value. Lookups go
 * through kTables, which is empty here, so module_command_table returns an empty span and
 * make_placeholder_module throws for any name.
 */
#include "modules/placeholder.h"

#include <array>
#include <stdexcept>
#include <string>

namespace corvane::modules {

namespace {

namespace bj = boost::json;
using Table = std::span<const std::string_view>;

struct Entry {
    std::string_view name;
    Table commands;
};

// Only modules not yet built: a built module's table lives with the module.
constexpr std::array<Entry, 0> kTables{};

class PlaceholderModule final : public CommandModule {
public:
    // Keeps a reference, not a copy, so the entry must outlive the module; rows of kTables do, as
    // they have static storage.
    explicit PlaceholderModule(const Entry& entry) : entry_(entry) {}

    std::string_view name() const override { return entry_.name; }
    Table commands() const override { return entry_.commands; }

    boost::asio::awaitable<ModuleResult> handle(std::string command, bj::value,
                                                std::shared_ptr<const ModuleContext>) const override {
        // Separates two refusals: a command outside the entry's table is not owned, while a listed
        // one belongs here but is unavailable.
        if (!lists_command(*this, command))
            co_return std::unexpected(owns_no_command(name(), command, ModuleError::Kind::Failed));
        co_return std::unexpected(ModuleError::capability_unavailable(std::string(entry_.name)));
    }

    ModuleCapability capability(const ModuleContext&) const override {
        return ModuleCapability{entry_.name, false, std::string(kPlaceholderDetail)};
    }

private:
    const Entry& entry_;
};

const Entry* find_entry(std::string_view name) {
    for (const auto& entry : kTables)
        if (entry.name == name) return &entry;
    return nullptr;
}

}  // namespace

std::span<const std::string_view> module_command_table(std::string_view name) {
    const Entry* entry = find_entry(name);
    // An unknown name gives the same empty span as an entry without commands, so callers cannot
    // tell them apart.
    return entry ? entry->commands : Table{};
}

std::shared_ptr<const CommandModule> make_placeholder_module(std::string_view name) {
    const Entry* entry = find_entry(name);
    if (entry == nullptr) throw std::invalid_argument("no command module is named " + std::string(name));
    return std::make_shared<const PlaceholderModule>(*entry);
}

}  // namespace corvane::modules
