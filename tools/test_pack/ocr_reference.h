// The double-precision reference of the document encoder (SAM and CLIP stages), written from the
// encoder's definition: channels-last convolutions, windowed and global attention with
// decomposed relative positions, the convolutional neck, and CLIP over the SAM cells. Tables for
// the 640-pixel tiles are resized here too (cubic, and linear for the relative positions).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zo::tools {

struct OcrRefTensor {
  std::vector<std::int64_t> shape;
  std::vector<double> values;
};
using OcrRefTensors = std::map<std::string, OcrRefTensor>;

// pixels [batch][side][side][3] -> [batch][side/64][side/64][C_out]; `blocks` SAM blocks,
// block i global when i % 3 == 2.
std::vector<double> ocr_reference_sam(const OcrRefTensors& t, int blocks, const std::vector<double>& pixels, int batch,
                                      int side);
// SAM features [batch][g][g][1024] -> [batch][1 + g*g][1024]; `layers` CLIP layers.
std::vector<double> ocr_reference_clip(const OcrRefTensors& t, int layers, const std::vector<double>& features,
                                       int batch, int g);

}  // namespace zo::tools
