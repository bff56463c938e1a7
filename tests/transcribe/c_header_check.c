/* The engine's interface is C: this file must compile with a C compiler, warnings as errors. */
#include "transcribe.h"

#include <stddef.h>

int transcribe_c_header_check(void)
{
    transcribe_run_params run;
    transcribe_whisper_run_ext whisper;
    transcribe_run_params_init(&run);
    transcribe_whisper_run_ext_init(&whisper);
    run.family_ext = &whisper;
    return transcribe_status_string(TRANSCRIBE_OK) != NULL && run.struct_size == sizeof run;
}
