// Families whose drivers are not in this tree yet: their chips identify, but
// no controller is built, so probing moves on to the next candidate.
#include "rgb/controllers/factories.h"

namespace corvane::rgb {

// Returns an empty pointer, not an error, so a caller must test the result before using it. The
// setup parameter is unnamed because it is not read, and no transfer takes place.
std::unique_ptr<RgbController> make_msi_v1(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_msi_v2(const ControllerSetup&) { return nullptr; }
// A driver that defines one of these functions must replace its line here: a program that links
// two definitions of the same function breaks the one-definition rule.
std::unique_ptr<RgbController> make_fusion_v1(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_fusion2(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_fusion2_blackwell(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_evga_pascal(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_evga_turing(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_evga_ampere(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_evga_gp102(const ControllerSetup&) { return nullptr; }
// The same signature as a driver's own factory lets callers treat both alike; only the null result
// differs.
std::unique_ptr<RgbController> make_pny_turing_ada(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_pny_lovelace(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_pny_epic_x(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_galax_v1(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_galax_v2(const ControllerSetup&) { return nullptr; }
std::unique_ptr<RgbController> make_colorful(const ControllerSetup&) { return nullptr; }

}  // namespace corvane::rgb
