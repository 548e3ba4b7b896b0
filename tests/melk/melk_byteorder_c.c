/* The byte-order routines called from a program compiled as C: every one of the 14 is
 * found by its C name and converts a known value. Exit status 0 when all are right. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "melk_byteorder.h"

/* Counts failed checks; main returns 1 when there is any. */
static int failures = 0;

static void expectBytes(const char* what, const unsigned char* got, const unsigned char* want, size_t n) {
    if (memcmp(got, want, n) != 0) {
        fprintf(stderr, "%s: wrong bytes\n", what);
        ++failures;
    }
}

static void expectInt(const char* what, long long got, long long want) {
    if (got != want) {
        fprintf(stderr, "%s: %lld, want %lld\n", what, got, want);
        ++failures;
    }
}

int main(void) {
    unsigned char b[4];
    uint32_t u32 = 0x01020304u;
    int32_t i32 = -2;
    int i = -2, j = 0;
    double d = -1.9;

    HUI2IUI(b, &u32, 1);
    /* Little-endian, so the low byte 04 comes first. */
    expectBytes("HUI2IUI", b, (const unsigned char*)"\x04\x03\x02\x01", 4);
    u32 = 0;
    /* Reads b and leaves it reversed in place, as the next check shows. */
    IUI2HUI(&u32, b, 1);
    expectInt("IUI2HUI", u32, 0x01020304);
    expectBytes("IUI2HUI source", b, (const unsigned char*)"\x01\x02\x03\x04", 4);

    HI2II(b, &i32, 1);
    expectBytes("HI2II", b, (const unsigned char*)"\xfe\xff\xff\xff", 4);
    i32 = 0;
    II2HI(&i32, b, 1);
    expectInt("II2HI", i32, -2);

    /* Only the low 16 bits of -2 are written. */
    HI2IS(b, &i, 1);
    expectBytes("HI2IS", b, (const unsigned char*)"\xfe\xff", 2);
    IS2HI(&j, b, 1);
    expectInt("IS2HI", j, -2);
    /* IS2HI reversed b, so it is written afresh here. */
    HI2IUS(b, &i, 1);
    expectBytes("HI2IUS", b, (const unsigned char*)"\xfe\xff", 2);
    /* An unsigned read of the same 16 bits gives 0xfffe = 65534. */
    IUS2HI(&j, b, 1);
    expectInt("IUS2HI", j, 0xfffe);

    /* Big-endian, so ff comes before fe. */
    HI2NUS(b, &i, 1);
    expectBytes("HI2NUS", b, (const unsigned char*)"\xff\xfe", 2);
    NUS2HI(&j, b, 1);
    expectInt("NUS2HI", j, 0xfffe);

    /* Keeps only the low byte, 0xfe. */
    HI2NUC(b, &i, 1);
    expectInt("HI2NUC", b[0], 0xfe);
    NUC2HI(&j, b, 1);
    expectInt("NUC2HI", j, 0xfe);
    NUC2HD(&d, b, 1);
    expectInt("NUC2HD", (long long)d, 254);
    d = -1.9;
    /* -1.9 is cut toward zero to -1, whose low byte is 0xff. */
    HD2NUC(b, &d, 1);
    expectInt("HD2NUC", b[0], 0xff);

    if (failures == 0) printf("all 14 byte-order routines called from C\n");
    return failures == 0 ? 0 : 1;
}
