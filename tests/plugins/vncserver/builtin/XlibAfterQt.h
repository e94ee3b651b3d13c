#pragma once

// The shared one, for the includes by path from below this folder.
#include "../../../support/XlibAfterQt.h"
