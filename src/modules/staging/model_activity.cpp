/*
 * Turns the phases of a model operation into outbound activity messages stamped with the worker
 * id: a known phase fills in an activity, and the end of the operation sends one without.
 */
#include "modules/staging/model_activity.h"

#include <optional>
#include <string>

#include "framework/activity.h"

namespace corvane::staging {

void model_activity_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view subject) {
    model_activity_phase(context, phase, label, subject, std::nullopt);
}

void model_activity_phase(const ModuleContext& context, std::string_view phase, std::string_view label,
                          std::string_view subject, const std::optional<std::string>& operation_id) {
    // Starts out without an activity, so an unrecognised phase goes out as an end. Unlike the
    // message of model_activity_end, that one still carries the operation id it was given.
    ActivityMessage message{context.worker_id, operation_id, std::nullopt};
    if (phase == kStagingModelPhase || phase == kPullingImagePhase) {
        Activity activity;
        activity.kind = phase == kStagingModelPhase ? "model" : "image";
        activity.name = std::string(subject);
        activity.detail = std::string(label);
        activity.updated_at = context.clock->unix_millis();
        message.activity = std::move(activity);
    }
    activity_send_message(context.outbound, message);
}

void model_activity_end(const ModuleContext& context) {
    activity_send_message(context.outbound, ActivityMessage{context.worker_id, std::nullopt, std::nullopt});
}

}  // namespace corvane::staging
