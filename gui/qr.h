#pragma once
// The picture of an invite link that a phone camera can open.
#include <QImage>
#include <optional>
#include <string_view>

namespace velmora::gui {

inline constexpr int kQrModulePixels = 6;  // each module is 6 × 6 pixels
inline constexpr int kQrQuietModules = 4;  // light border on every side

// The QR code (error correction M, smallest version) of `text` as a square
// RGB image: dark modules black, light modules and the border white, so a
// symbol of s modules per side gives 6 × (s + 8) pixels per side. Nothing
// when the text does not fit into the largest version.
std::optional<QImage> build_qr_image(std::string_view text);

}  // namespace velmora::gui
