// The phase messages of a model operation (seeding, recipe launches,
// stagings): one "worker:activity" per phase, without byte counts, and a null
// activity when the operation ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/module.h"

namespace corvane::staging {

inline constexpr std::string_view kStagingModelPhase = "staging_model";
inline constexpr std::string_view kPullingImagePhase = "pulling_image";

// "staging_model" reports the model `subject` with the label as its detail,
// "pulling_image" the image `subject`; any other phase ends the activity.
// Never waits; a full queue drops the message. Without an operation id the
// message carries none.
void model_activity_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view subject);
void model_activity_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view subject, const std::optional<std::string>& operation_id);

// A null activity with no operation id: the node's model operation ended.
void model_activity_end(const ModuleContext& context);

// Ends the activity when dropped, on whatever path the operation leaves by,
// unless it was ended already.
class ModelActivityScope {
public:
    explicit ModelActivityScope(const ModuleContext& context) : context_(&context) {}
    ModelActivityScope(const ModelActivityScope&) = delete;
    ModelActivityScope& operator=(const ModelActivityScope&) = delete;
    ~ModelActivityScope() { end(); }

    void end() {
        if (context_ == nullptr) return;
        model_activity_end(*context_);
        context_ = nullptr;
    }

private:
    const ModuleContext* context_;
};

}  // namespace corvane::staging
