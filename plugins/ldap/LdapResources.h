#pragma once

// The plug-in's pictures live in a static library that tests link too: its resources have to be
// registered by hand before first use. Safe to call any number of times.
void ensureLdapResources();
