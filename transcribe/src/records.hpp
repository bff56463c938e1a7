#pragma once

// Parameter and result records carry their own size, so a caller built against another version
// of the header is refused instead of read past its end.

#include <cstring>

namespace transcribe {

template<typename T>
void init_record(T* record)
{
    if (!record)
        return;
    std::memset(record, 0, sizeof(T));
    record->struct_size = sizeof(T);
}

template<typename T>
bool bad_size(T const* record)
{
    return !record || record->struct_size != sizeof(T);
}

}
