// Gridded data sets: a BUGrid record holds x and y coordinates, nz values at every grid
// node, eight optional texts and twenty parameters.
//
// A record is a plain C record made with calloc (bugrid_new), so a zero-filled record is
// an empty grid. Every pointer field is owned by the record and was made with malloc (or
// is null); bugrid_release frees them all and the record. A record belongs to one thread
// at a time.
#pragma once

inline constexpr int BUGRID_NPARAMS = 20;

struct BUGrid {
    char* xgrid_text1;
    char* xgrid_text2;
    int nx;               // number of x coordinates
    float* xgrid_coords;  // nx values
    char* ygrid_text1;
    char* ygrid_text2;
    int ny;               // number of y coordinates
    float* ygrid_coords;  // ny values
    char* data_text1;
    char* data_text2;
    int nz;            // values per grid node
    double grid_time;  // epoch seconds of the grid, 0.0 when none
    double grid_aux;
    float* data;        // nx * ny * nz values
    int data_capacity;  // capacity of data, in values
    char* data_text3;
    char* data_text4;
    double grid_params[BUGRID_NPARAMS];
};

// A new zero-filled record, or null when out of memory.
BUGrid* bugrid_new(void);
// Frees the record's arrays and texts and the record itself; a null record is ignored.
void bugrid_release(BUGrid* grid);
// The release function of a hook that holds a BUGrid (for hook_new): bugrid_release on p.
void free_bugrid(void* p);
