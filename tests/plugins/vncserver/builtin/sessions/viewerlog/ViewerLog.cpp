#include <cstdio>
#include <cstdlib>

// A stand-in for the logging library that learns viewers' names: appends each name as a line to
// the file CORLAN_TEST_VIEWER_LOG names.
extern "C" __attribute__((visibility("default"))) void LOGEXTRAINFOV2(const char* name, const char*)
{
    const char* path = getenv("CORLAN_TEST_VIEWER_LOG");
    if (path == nullptr) {
        return;
    }
    if (FILE* file = fopen(path, "a")) {
        fprintf(file, "%s\n", name);
        fclose(file);
    }
}
