/* Build stamps of the library, filled in by the build from the repository.
 *
 * Both return constant text owned by the library; never free it. */
#ifndef FANOUT2_PAL_VERSION_H
#define FANOUT2_PAL_VERSION_H

#include <fanout2/fanout2_export.h>
#include <fanout2/pal_error.h>

FANOUT2_BEGIN_DECLS

/* "$BLD: <level>_LEVEL_<yyyymmdd> $" */
FANOUT2_API const char* qrvver_get_level_name(void) PAL_NOEXCEPT;
/* "$BLD: BLD_DATE_<yyyy-mm-dd_hh:mm:ss>  sid: %I% <source path>  $" */
FANOUT2_API const char* qrvver_get_bld_date(void) PAL_NOEXCEPT;

FANOUT2_END_DECLS

#endif
