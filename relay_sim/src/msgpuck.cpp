// msgpuck keeps its lookup tables and the out-of-line copies of its inline functions in the
// one translation unit that defines MP_SOURCE; this is that unit for every program linking
// ladderline_msgpuck.
#define MP_SOURCE 1
#include <msgpuck.h>
