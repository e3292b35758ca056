// The page area a print job hands to the painter.
#include "ui/printing.h"

#include <gtest/gtest.h>

namespace kiv {
namespace {

bool same(const SurfaceRect& a, const SurfaceRect& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(PageRectangle, Is_8_2_by_11_6_inches_truncated_toward_zero) {
    EXPECT_TRUE(same(page_rectangle(600, 600), {0, 0, 4920, -6960}));
    EXPECT_TRUE(same(page_rectangle(96, 96), {0, 0, 787, -1113}));  // 787.2 and −1113.6
    EXPECT_TRUE(same(page_rectangle(1200, 600), {0, 0, 9840, -6960}));
}

}  // namespace
}  // namespace kiv
