/*
 * Writes the pill's appearance as JSON from the field list in its header.
 */
#include "overlay/overlay_events.hpp"

#include "utils/record_fields.hpp"

namespace korvid::overlay {

Json to_json(OverlayAppearance const& appearance)
{
    return KORVID_WRITE_RECORD(KORVID_OVERLAY_APPEARANCE_FIELDS, appearance, fields::Form::Interface);
}

}
