/*
 * Encodes text with libqrencode and draws the symbol into a white RGB image, blackening the pixels
 * of dark modules.
 */
#include "gui/qr.h"

#include <qrencode.h>

#include <memory>
#include <string>

namespace velmora::gui {

std::optional<QImage> build_qr_image(std::string_view text) {
  struct Free {
    void operator()(QRcode* c) const { QRcode_free(c); }
  };
  std::unique_ptr<QRcode, Free> code;
  const std::string owned(text);
  // QRcode_encodeString stops at the first NUL, so text containing one goes through the call that
  // takes a length.
  if (owned.find('\0') == std::string::npos) {
    // Version 0: the smallest that holds the text; segments chosen by the
    // encoder, letters kept as they are.
    code.reset(QRcode_encodeString(owned.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(owned.size()),
                                 reinterpret_cast<const unsigned char*>(owned.data()), 0, QR_ECLEVEL_M));
  }
  if (!code || code->width <= 0) return std::nullopt;

  const int s = code->width;
  // A symbol of 21 modules gives 6 × (21 + 8) = 174 pixels per side.
  const int n = kQrModulePixels * (s + 2 * kQrQuietModules);
  QImage image(n, n, QImage::Format_RGB888);
  if (image.isNull()) return std::nullopt;
  image.fill(Qt::white);
  for (int y = 0; y < n; ++y) {
    uchar* line = image.scanLine(y);
    // Pixel rows 0 to 23 give -4 to -1, the border; pixel row 24 is module row 0.
    const int row = y / kQrModulePixels - kQrQuietModules;
    for (int x = 0; x < n; ++x) {
      const int col = x / kQrModulePixels - kQrQuietModules;
      if (row < 0 || row >= s || col < 0 || col >= s) continue;
      // Only the lowest bit of a module's byte tells dark from light.
      if ((code->data[row * s + col] & 1) == 0) continue;
      line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = 0;
    }
  }
  return image;
}

}  // namespace velmora::gui
