// Name-to-value translation tables: a library exports an array of these so that
// programs can turn the names of its constants into their values.
#pragma once

struct Xlat {
    const char* name;
    int num;
};
