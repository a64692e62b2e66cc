// The system component is header-only; this file keeps the unit's pair.
#include "framework/krnsystemclass.h"
