// Grid records: a filled record released through its hook frees everything it owns
// (the leak checker of the sanitizer build sees any miss).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "keld/bugrid.h"
#include "keld/process.h"

namespace {

TEST(BUGrid, NewRecordIsEmptyAndReleaseFreesEverything) {
    BUGrid* grid = bugrid_new();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->nx, 0);
    EXPECT_EQ(grid->data, nullptr);
    EXPECT_EQ(grid->grid_params[BUGRID_NPARAMS - 1], 0.0);

    grid->nx = 2;
    grid->xgrid_coords = static_cast<float*>(std::malloc(2 * sizeof(float)));
    grid->data = static_cast<float*>(std::malloc(8 * sizeof(float)));
    grid->data_capacity = 8;
    grid->xgrid_text1 = strdup("x");
    grid->data_text4 = strdup("last");

    Hook* hook = hook_new(free_bugrid);
    ASSERT_NE(hook, nullptr);
    hook->p = grid;
    hook_free(&hook);
    EXPECT_EQ(hook, nullptr);

    bugrid_release(nullptr);
}

}  // namespace
