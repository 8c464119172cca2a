// Internal to the GM/T layer: object creation, run once by gm_init.
#pragma once

namespace velmora::gmext {

/// Creates the objects the library lacks and records every number. True when all
/// twelve objects exist afterwards.
bool create_gm_objects();

}  // namespace velmora::gmext
