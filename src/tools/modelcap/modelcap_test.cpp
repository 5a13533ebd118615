#include "tools/modelcap/modelcap.h"

#include <gtest/gtest.h>

namespace oru::tools::modelcap {
namespace {

TEST(ModelCap, SetsAndDescriptions) {
  Set zero;
  EXPECT_TRUE(zero.Supports(kText));
  EXPECT_FALSE(zero.Supports(kImage));
  EXPECT_EQ(zero.Description(),
            "Supports reading: text and code files. Active model is text-only.");
  foundation::standard::Model m;
  m.capabilities.image_input = m.capabilities.audio_input = m.capabilities.video_input = true;
  m.capabilities.pdf_input = m.capabilities.file_input = true;
  EXPECT_EQ(FromModel(m).Description(),
            "Supports reading: text and code files, images, videos, audio, PDF documents, binary "
            "files.");
  m.capabilities = {};
  m.capabilities.pdf_input = true;
  EXPECT_TRUE(FromModel(m).Supports(kPDF));
  EXPECT_FALSE(FromModel(m).Supports(kAudio));
}

}  // namespace
}  // namespace oru::tools::modelcap
