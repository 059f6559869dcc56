#include "common/result.h"

void resultFromSuccess() noexcept { hardStop("fault: a Result was made from a success"); }
void failedResultRead() noexcept { hardStop("fault: the value of a failed Result was read"); }
