/*
 * The areas that the record refers to: texts that only an option fills,
 * kept out of the record, which lives in main's frame for the supervisor's
 * whole life. Each is written by the module named in state.h.
 */
#include "state.h"

#include "cold.h"

COLD_AREA constinit char service_status_area[SERVICE_STATUS_ROOM]{};
COLD_AREA constinit char health_output_area[HEALTH_OUTPUT_MAX]{};
COLD_AREA constinit char health_failure_area[HEALTH_FAILURE_ROOM]{};
