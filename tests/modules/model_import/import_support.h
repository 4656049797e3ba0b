// A model_import module run in-process against folders in a temporary
// directory: the primary cache, the manifest and the worker state all point
// there, so nothing on the host is read or written.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "fixtures/hub_builder.h"
#include "fixtures/runtime.h"
#include "fixtures/scoped_env.h"
#include "fixtures/temp_dir.h"
#include "framework/module.h"
#include "json/parse.h"
#include "json/write.h"
#include "modules/manifest.h"
#include "modules/model_import/model_import_module.h"

namespace corvane::model_import::test_support {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kRev = "0123456789abcdef0123456789abcdef01234567";
inline constexpr std::string_view kRev2 = "89abcdef0123456789abcdef0123456789abcdef";

inline boost::json::value js(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) throw std::runtime_error("bad test JSON: " + std::string(text));
    return std::move(*parsed);
}

class ImportModuleTest : public testing::Test {
protected:
    ImportModuleTest() {
        env.unset("HF_HOME");
        env.unset("CRVN_MODELS_SHARED_PATH");
        set_primary(root / "cache");
        env.set("CRVN_MANIFEST_PATH", manifest_path.string());
        context->manifest_path = manifest_path;
    }

    // A primary cache folder elsewhere (another file system, say); the
    // caller removes it.
    void set_primary(const stdfs::path& folder) {
        stdfs::create_directories(folder);
        primary = stdfs::canonical(folder);
        env.set("CRVN_CACHE_HOST_PATH", primary.string());
    }

    void write_manifest(const manifest::Manifest& m) {
        stdfs::create_directories(manifest_path.parent_path());
        auto written = manifest::write_manifest_file(m, manifest_path);
        if (!written) throw std::runtime_error("cannot write the test manifest");
    }

    // A manifest whose first writable disk is the primary folder, with the
    // given read-only disks and optional path origin.
    void write_cache_manifest(const std::vector<stdfs::path>& read_only,
                              std::optional<stdfs::path> origin = std::nullopt) {
        manifest::Manifest m;
        m.image = "corvane/worker:test";
        for (const auto& ro : read_only) {
            manifest::CacheDisk d;
            d.host_path = ro.string();
            d.read_only = true;
            m.cache_disks.push_back(d);
        }
        manifest::CacheDisk writable;
        writable.host_path = primary.string();
        m.cache_disks.push_back(writable);
        if (origin) m.shared_origin = manifest::PathOrigin{origin->string()};
        write_manifest(m);
    }

    ModuleResult handle(std::string_view command, const boost::json::value& payload) {
        return test::run(module->handle(std::string(command), payload, context));
    }

    // The reply, or the error text prefixed with "error: ".
    std::string answer(std::string_view command, const boost::json::value& payload) {
        auto result = handle(command, payload);
        return result ? json::to_compact(*result) : "error: " + result.error().text();
    }

    boost::json::value probe(const stdfs::path& folder) {
        auto result = handle(kCmdProbe, boost::json::object{{"path", folder.string()}});
        if (!result) ADD_FAILURE() << result.error().text();
        return result ? *result : boost::json::value();
    }

    std::string probe_error(const std::string& folder) {
        auto result = handle(kCmdProbe, boost::json::object{{"path", folder}});
        if (result) return "probe succeeded: " + json::to_compact(*result);
        return result.error().text();
    }

    test::TempDir dir;
    test::ScopedEnv env;
    stdfs::path root = stdfs::canonical(dir.path());
    stdfs::path primary;
    stdfs::path manifest_path = root / "etc" / "manifest.json";
    std::shared_ptr<ModuleContext> context = std::make_shared<ModuleContext>();
    std::shared_ptr<const CommandModule> module = make_model_import_module();
};

}  // namespace corvane::model_import::test_support
