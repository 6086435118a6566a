/* The kernel services the driver is written against: the dispatcher and
   memory calls, the I/O manager, the registry, the event log and
   plug-and-play. */
#pragma once

#include "nteventlog.h"
#include "ntio.h"
#include "ntkern.h"
#include "ntregistry.h"
