// Gridded data set records.

#include "keld/bugrid.h"

#include <cstdlib>

// calloc leaves every pointer null and every count zero, which is an empty grid.
BUGrid* bugrid_new(void) { return static_cast<BUGrid*>(std::calloc(1, sizeof(BUGrid))); }

void bugrid_release(BUGrid* grid) {
    if (grid == nullptr) {
        return;
    }
    // Fields that were never set are null, and free does nothing with them.
    char* texts[] = {grid->xgrid_text1, grid->xgrid_text2, grid->ygrid_text1, grid->ygrid_text2,
                     grid->data_text1,  grid->data_text2,  grid->data_text3,  grid->data_text4};
    for (char* text : texts) {
        std::free(text);
    }
    std::free(grid->xgrid_coords);
    std::free(grid->ygrid_coords);
    std::free(grid->data);
    // The record goes last, after all its fields have been read.
    std::free(grid);
}

void free_bugrid(void* p) { bugrid_release(static_cast<BUGrid*>(p)); }
