#pragma once

// The two reads through which the VNC server code gets its settings from the plug-in that hosts
// it. readIntegerSetting: true when the key is one the host answers (the value is then written);
// readPasswordSetting: copies the password into the buffer, false (nothing copied) when its size
// is not exactly the size asked for.
bool readIntegerSetting(const char* key, int* value);
bool readPasswordSetting(char* buffer, int size);
