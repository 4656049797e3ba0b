/*
 * Turns the JSON text of Docker Engine answers into plain structs. The decoders of typed answers
 * hand the body to decode_text, which parses it and runs a reader on the root value; that reader
 * names the members it wants in a json::read_record table, and nested readers fill the inner
 * parts. Syntax and shape failures both come back as a json::Error, without a partly filled
 * struct. decode_error_message stands apart: a body it cannot use gives none, not an error.
 */
#include "modules/docker_api/types.h"

#include "json/decode.h"
#include "json/parse.h"

namespace corvane::docker_api {

using json::Field;
using json::Input;
using json::Presence;
using json::Record;

namespace {

template <class T>
using Result = std::expected<T, json::Error>;

// Docker writes null for many empty members; null and absence read alike.
template <class T, class Reader>
json::FieldReader into_or_default(T& out, Reader reader) {
    // The returned reader holds a reference to `out`, so the target must outlive the read_record
    // call that uses it; the callers here declare their targets before that call. `reader` itself
    // is copied.
    return [&out, reader](Input in) -> std::optional<json::Error> {
        if (in->is_null()) {
            // Resets the target, so a null "Names" gives an empty list and a null "Running" gives
            // false. A value that is not null still has to satisfy `reader`.
            out = T{};
            return std::nullopt;
        }
        auto v = reader(in);
        if (!v) return std::move(v.error());
        // Assigned only once the reader succeeded; a failed member leaves `out` as it was.
        out = std::move(*v);
        return std::nullopt;
    };
}

Result<std::vector<std::string>> read_strings(Input in) { return json::read_array(in, json::read_string); }

// The map sorts labels by key, so their order in the document is lost.
Result<std::map<std::string, std::string>> read_labels(Input in) { return json::read_map(in, json::read_string); }

// The address and the public port are optional fields, so a port that is exposed but not published
// stays distinct from one with a value. "Type" takes the null rule of into_or_default instead and
// ends up as empty text.
Result<ContainerPort> read_port(Input in) {
    ContainerPort p;
    if (auto e =
            json::read_record(in, {.name = "Port"},
                              {{"IP", Presence::optional, json::into_optional(p.ip, json::read_string)},
                               {"PrivatePort", Presence::optional, json::into(p.private_port, json::read_u16)},
                               {"PublicPort", Presence::optional, json::into_optional(p.public_port, json::read_u16)},
                               {"Type", Presence::optional, into_or_default(p.type, json::read_string)}}))
        return std::unexpected(*e);
    return p;
}

// Only "Id" is required, since the other container calls address a container by it; the remaining
// members may be absent or null and then read as empty.
Result<ContainerSummary> read_container(Input in) {
    ContainerSummary c;
    // Binds the element reader, because into_or_default calls its reader with the input alone.
    auto read_ports = [](Input i) { return json::read_array(i, read_port); };
    if (auto e = json::read_record(in, {.name = "ContainerSummary"},
                                   {{"Id", Presence::required, json::into(c.id, json::read_string)},
                                    {"Names", Presence::optional, into_or_default(c.names, read_strings)},
                                    {"Image", Presence::optional, into_or_default(c.image, json::read_string)},
                                    {"ImageID", Presence::optional, into_or_default(c.image_id, json::read_string)},
                                    {"State", Presence::optional, into_or_default(c.state, json::read_string)},
                                    {"Labels", Presence::optional, into_or_default(c.labels, read_labels)},
                                    {"Ports", Presence::optional, into_or_default(c.ports, read_ports)}}))
        return std::unexpected(*e);
    return c;
}

// Reduces an endpoint's settings to its address. An absent or null "IPAddress" gives empty text,
// so an attached network without an address is still reported.
Result<std::string> read_network_address(Input in) {
    std::string address;
    if (auto e = json::read_record(in, {.name = "EndpointSettings"},
                                   {{"IPAddress", Presence::optional, into_or_default(address, json::read_string)}}))
        return std::unexpected(*e);
    return address;
}

Result<std::vector<ContainerNetwork>> read_networks(Input in) {
    if (!in->is_object()) return std::unexpected(json::invalid_type(in, "a map"));
    std::vector<ContainerNetwork> out;
    // Document order: "the first attached network" depends on it.
    for (const auto& occurrence : in.keys()) {
        auto address = read_network_address(in.child(*occurrence.value));
        // One unreadable endpoint fails the whole member; networks collected so far are dropped
        // with `out`.
        if (!address) return std::unexpected(std::move(address.error()));
        out.push_back({std::string(occurrence.key), std::move(*address)});
    }
    return out;
}

// Flattens the nested "Health" object into the state: its "Status" lands in health_status next to
// the container's own status.
Result<ContainerState> read_state(Input in) {
    ContainerState st;
    // Writes through the captured `st`; the returned bool only gives into_or_default a value type
    // to store.
    auto read_health = [&st](Input h) -> Result<bool> {
        if (auto e = json::read_record(
                h, {.name = "Health"},
                {{"Status", Presence::optional, json::into_optional(st.health_status, json::read_string)}}))
            return std::unexpected(*e);
        return true;
    };
    // A placeholder target whose value is not read afterwards. With a null "Health" the reader is
    // not called and health_status keeps its initial value.
    bool health_read = false;
    if (auto e = json::read_record(in, {.name = "ContainerState"},
                                   {{"Running", Presence::optional, into_or_default(st.running, json::read_bool)},
                                    {"ExitCode", Presence::optional, into_or_default(st.exit_code, json::read_i64)},
                                    {"OOMKilled", Presence::optional, into_or_default(st.oom_killed, json::read_bool)},
                                    {"Status", Presence::optional, into_or_default(st.status, json::read_string)},
                                    {"Health", Presence::optional, into_or_default(health_read, read_health)}}))
        return std::unexpected(*e);
    return st;
}

// Docker writes null for an entrypoint or command that is not set. Both then read as empty lists,
// so a caller cannot tell null from [].
Result<ContainerConfig> read_config(Input in) {
    ContainerConfig c;
    if (auto e = json::read_record(in, {.name = "ContainerConfig"},
                                   {{"Entrypoint", Presence::optional, into_or_default(c.entrypoint, read_strings)},
                                    {"Cmd", Presence::optional, into_or_default(c.cmd, read_strings)},
                                    {"Tty", Presence::optional, into_or_default(c.tty, json::read_bool)}}))
        return std::unexpected(*e);
    return c;
}

// Takes only the device ids; a request that names none, by absence or null, still counts as a
// request, with an empty list.
Result<DeviceRequest> read_device_request(Input in) {
    DeviceRequest d;
    if (auto e = json::read_record(in, {.name = "DeviceRequest"},
                                   {{"DeviceIDs", Presence::optional, into_or_default(d.device_ids, read_strings)}}))
        return std::unexpected(*e);
    return d;
}

// The caller names T and the reader type is deduced. The parsed value is local to this function,
// so a reader must return data of its own, never a view into the input.
template <class T, class Decode>
Result<T> decode_text(std::string_view body, Decode decode) {
    auto value = json::parse(body);
    // Text that is not JSON ends here, before `decode` runs.
    if (!value) return std::unexpected(std::move(value.error()));
    return decode(Input(*value));
}

}  // namespace

std::expected<std::vector<ContainerSummary>, json::Error> decode_container_list(std::string_view body) {
    return decode_text<std::vector<ContainerSummary>>(body,
                                                      [](Input in) { return json::read_array(in, read_container); });
}

// Lifts the wanted parts of nested objects into one flat struct: the address and networks come
// from "NetworkSettings", the device requests from "HostConfig". "State" and "Config" stay
// optional structs, so a caller has to check them before use.
std::expected<ContainerInspect, json::Error> decode_container_inspect(std::string_view body) {
    return decode_text<ContainerInspect>(body, [](Input in) -> Result<ContainerInspect> {
        ContainerInspect c;
        // Fills `c` directly, like read_host_config below; the bool it returns carries no
        // information beyond success. An error inside it still fails the whole decode.
        auto read_settings = [&c](Input s) -> Result<bool> {
            if (auto e = json::read_record(
                    s, {.name = "NetworkSettings"},
                    {{"IPAddress", Presence::optional, into_or_default(c.ip_address, json::read_string)},
                     {"Networks", Presence::optional, into_or_default(c.networks, read_networks)}}))
                return std::unexpected(*e);
            return true;
        };
        auto read_host_config = [&c](Input h) -> Result<bool> {
            auto read_requests = [](Input r) { return json::read_array(r, read_device_request); };
            if (auto e = json::read_record(
                    h, {.name = "HostConfig"},
                    {{"DeviceRequests", Presence::optional, into_or_default(c.device_requests, read_requests)}}))
                return std::unexpected(*e);
            return true;
        };
        // Targets that only satisfy into_or_default. They stay false when the object is absent or
        // null, and the fields of `c` it would have filled keep their defaults.
        bool settings_read = false, host_config_read = false;
        if (auto e = json::read_record(
                in, {.name = "ContainerInspectResponse"},
                {{"Id", Presence::required, json::into(c.id, json::read_string)},
                 {"Name", Presence::optional, into_or_default(c.name, json::read_string)},
                 {"State", Presence::optional, json::into_optional(c.state, read_state)},
                 {"Config", Presence::optional, json::into_optional(c.config, read_config)},
                 {"HostConfig", Presence::optional, into_or_default(host_config_read, read_host_config)},
                 {"NetworkSettings", Presence::optional, into_or_default(settings_read, read_settings)}}))
            return std::unexpected(*e);
        return c;
    });
}

// The id is required because the caller needs it to reach the container it just created. Warnings
// may be null, which reads as an empty list.
std::expected<ContainerCreated, json::Error> decode_container_created(std::string_view body) {
    return decode_text<ContainerCreated>(body, [](Input in) -> Result<ContainerCreated> {
        ContainerCreated c;
        if (auto e = json::read_record(in, {.name = "ContainerCreateResponse"},
                                       {{"Id", Presence::required, json::into(c.id, json::read_string)},
                                        {"Warnings", Presence::optional, into_or_default(c.warnings, read_strings)}}))
            return std::unexpected(*e);
        return c;
    });
}

// Null "RepoTags" or "RepoDigests", as an untagged image can carry, read as empty lists. "Size"
// goes through json::into directly and so does not take the null rule of into_or_default.
std::expected<std::vector<ImageSummary>, json::Error> decode_image_list(std::string_view body) {
    return decode_text<std::vector<ImageSummary>>(body, [](Input in) {
        return json::read_array(in, [](Input i) -> Result<ImageSummary> {
            ImageSummary image;
            if (auto e = json::read_record(
                    i, {.name = "ImageSummary"},
                    {{"Id", Presence::required, json::into(image.id, json::read_string)},
                     {"RepoTags", Presence::optional, into_or_default(image.repo_tags, read_strings)},
                     {"RepoDigests", Presence::optional, into_or_default(image.repo_digests, read_strings)},
                     {"Size", Presence::optional, json::into(image.size, json::read_i64)},
                     {"Created", Presence::optional, into_or_default(image.created, json::read_i64)}}))
                return std::unexpected(*e);
            return image;
        });
    });
}

// Sorts the reported items into two lists: [{"Untagged":"app:v1"},{"Deleted":"sha256:ab"}] gives
// untagged "app:v1" and deleted "sha256:ab". Order is kept within each list, but not between the
// two.
std::expected<ImageDeleteResult, json::Error> decode_image_delete(std::string_view body) {
    return decode_text<ImageDeleteResult>(body, [](Input in) -> Result<ImageDeleteResult> {
        ImageDeleteResult result;
        // The array of bools matters only for its error; the lists in `result` are filled as a
        // side effect of reading each item.
        auto items = json::read_array(in, [&result](Input i) -> Result<bool> {
            std::optional<std::string> untagged, deleted;
            if (auto e = json::read_record(
                    i, {.name = "ImageDeleteResponseItem"},
                    {{"Untagged", Presence::optional, json::into_optional(untagged, json::read_string)},
                     {"Deleted", Presence::optional, json::into_optional(deleted, json::read_string)}}))
                return std::unexpected(*e);
            // Two separate checks, so an item with both members adds to both lists and one with
            // neither adds nothing.
            if (untagged) result.untagged.push_back(std::move(*untagged));
            if (deleted) result.deleted.push_back(std::move(*deleted));
            return true;
        });
        // Items read before the failing one are discarded along with `result`.
        if (!items) return std::unexpected(std::move(items.error()));
        return result;
    });
}

// "DriverStatus" depends on the storage driver, so it stays an optional field and its absence is
// no error.
std::expected<SystemInfo, json::Error> decode_system_info(std::string_view body) {
    return decode_text<SystemInfo>(body, [](Input in) -> Result<SystemInfo> {
        SystemInfo info;
        // Each entry is read as a list of strings, such as ["Backing Filesystem","extfs"]. The
        // reader does not check that an entry has two elements, so check the length before
        // indexing.
        auto read_pairs = [](Input i) { return json::read_array(i, read_strings); };
        if (auto e = json::read_record(
                in, {.name = "SystemInfo"},
                {{"DriverStatus", Presence::optional, json::into_optional(info.driver_status, read_pairs)}}))
            return std::unexpected(*e);
        return info;
    });
}

// "ApiVersion" is the one member read, so an answer without it is an error. The version stays text
// here; splitting it into numbers is left to the caller.
std::expected<VersionInfo, json::Error> decode_version(std::string_view body) {
    return decode_text<VersionInfo>(body, [](Input in) -> Result<VersionInfo> {
        VersionInfo v;
        if (auto e =
                json::read_record(in, {.name = "SystemVersion"},
                                  {{"ApiVersion", Presence::required, json::into(v.api_version, json::read_string)}}))
            return std::unexpected(*e);
        return v;
    });
}

// Called on bodies of failed requests, which need not be JSON at all; none means there is no
// engine message to show, not a second failure.
std::optional<std::string> decode_error_message(std::string_view body) {
    auto value = json::parse(body);
    // The object check comes before the member lookup, so a body such as [] or "text" gives none.
    if (!value || !value->is_object()) return std::nullopt;
    auto message = json::get_string(*value, "message");
    if (!message) return std::nullopt;
    // Copies the text, since `value` ends with this call.
    return std::string(*message);
}

}  // namespace corvane::docker_api
