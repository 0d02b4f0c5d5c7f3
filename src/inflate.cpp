// inflate: the DEFLATE engine. See inflate.h for the contract.
#include "inflate.h"

int inflate_stream() { return inflate_bad_data; }
