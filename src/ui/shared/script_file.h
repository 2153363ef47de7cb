#pragma once

// The script-file test lives with the platform's file hand-over, which applies it too.
#include "platform/file_handover.h"
