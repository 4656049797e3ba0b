// Constructors of the controllers that identification builds without any
// further chip set-up; `probe_controller` calls the one of the kind that
// identified itself. ENE and Aura are built by their own headers (ene.h,
// aura.h) because ENE reads its layout during identification.
#pragma once

#include <memory>

#include "rgb/controller.h"
#include "rgb/probe.h"

namespace corvane::rgb {

std::unique_ptr<RgbController> make_msi_v1(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_msi_v2(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_fusion_v1(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_fusion2(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_fusion2_blackwell(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_evga_pascal(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_evga_turing(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_evga_ampere(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_evga_gp102(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_pny_turing_ada(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_pny_lovelace(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_pny_epic_x(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_galax_v1(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_galax_v2(const ControllerSetup& setup);
std::unique_ptr<RgbController> make_colorful(const ControllerSetup& setup);

}  // namespace corvane::rgb
