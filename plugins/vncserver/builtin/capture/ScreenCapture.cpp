/*
 * Runs two capture engines over one shared base: DeskDupEngine loads an engine library, starts it,
 * then opens two named shared mappings and two named events, while VideoDriver only works out the
 * size a mirror driver's file would have and maps the better of two files from a folder. Both
 * publish their memory through the base's changeList, framebuffer and size fields, which Counter
 * and Record read. videoDriver_start fills these fields and videoDriver_stop (or release) clears
 * them, so a reader sees null pointers whenever an engine is stopped.
 */
#include <dlfcn.h>

#include <QDir>
#include <QFileInfo>

#include <cstring>

#include "../server/TesselSrvAppMain.h"
#include "../server/VNCLog.h"
#include "ScreenCapture.h"
#include "standin/Screen.h"
#include "standin/System.h"

namespace
{

// Passed to vnclog as the name of the function that logs.
constexpr char StartSignature[] = "virtual void DeskDupEngine::videoDriver_start(int, int, int, int, bool, int)";
constexpr char SharedMemorySignature[] = "CHAR* VideoDriver::videoMemory_GetSharedMemory()";

// The change list sits in front of the frame in a mirror driver's file.
constexpr int32_t MirrorHeaderSize = ScreenCapture::ChangeListSize;

}

// The checks run from newest to oldest, so the first match wins: version 6.1 fails the 6.2 test,
// passes the 6.0 test and gives 6.
int32_t GetOsGeneration()
{
    using standin::system::versionAtLeast;
    if (versionAtLeast(6, 2, 0)) {
        return 10;
    }
    if (versionAtLeast(6, 0, 0)) {
        return 6;
    }
    if (versionAtLeast(5, 1, 3)) {
        return 5;
    }
    return 4;
}

uint32_t ScreenCapture::Counter() const
{
    // An engine that is stopped or was never started reports 0 instead of reading memory.
    if (changeList == nullptr) {
        return 0;
    }
    uint32_t counter = 0;
    // memcpy reads the first four bytes without assuming that the byte pointer is aligned.
    memcpy(&counter, changeList, 4);
    return counter;
}

ScreenCapture::ChangeRecord ScreenCapture::Record(int index) const
{
    ChangeRecord record{};
    // An index outside 0..1999, or a missing list, gives an all-zero record; index 2 is read from
    // byte 4 + 2 * 28 = 60.
    if (changeList != nullptr && index >= 0 && index < ChangeListRecords) {
        memcpy(&record, changeList + 4 + size_t(index) * ChangeRecordSize, ChangeRecordSize);
    }
    return record;
}

DeskDupEngine::DeskDupEngine()
{
    // Set first and cleared on any failure, so the other methods can trust the required function
    // pointers only while ready holds.
    ready = true;
    osGeneration = GetOsGeneration();
    const std::string path = companionLibraryPath(LibraryName);
    m_library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_library == nullptr) {
        ready = false;
        return;
    }
    // StartW8V2 is optional; videoDriver_start prefers it and falls back to StartW8.
    m_StartW8 = reinterpret_cast<bool (*)(bool)>(dlsym(m_library, "StartW8"));
    m_StartW8V2 = reinterpret_cast<bool (*)(bool, bool, uint32_t)>(dlsym(m_library, "StartW8V2"));
    m_StopW8 = reinterpret_cast<void (*)()>(dlsym(m_library, "StopW8"));
    m_LockW8 = reinterpret_cast<void (*)()>(dlsym(m_library, "LockW8"));
    m_UnlockW8 = reinterpret_cast<void (*)()>(dlsym(m_library, "UnlockW8"));
    m_ShowCursorW8 = reinterpret_cast<void (*)()>(dlsym(m_library, "ShowCursorW8"));
    m_HideCursorW8 = reinterpret_cast<void (*)()>(dlsym(m_library, "HideCursorW8"));
    // Optional: a library that does not tell its frame's size is taken to have the screen's.
    m_FrameSizeW8 = reinterpret_cast<bool (*)(int32_t*, int32_t*)>(dlsym(m_library, "FrameSizeW8"));
    // Six entry points are required; a missing one leaves the library loaded but the engine not
    // ready.
    if (!m_StartW8 || !m_StopW8 || !m_LockW8 || !m_UnlockW8 || !m_ShowCursorW8 || !m_HideCursorW8) {
        ready = false;
    }
}

DeskDupEngine::~DeskDupEngine()
{
    // StopW8 is called only when ready, because otherwise its pointer may be null.
    if (ready) {
        release();
        m_StopW8();
    }
    if (m_library != nullptr) {
        dlclose(m_library);
    }
}

void DeskDupEngine::release()
{
    m_changeMapping.close();
    m_framebufferMapping.close();
    m_screenEvent.close();
    m_pointerEvent.close();
    // Resetting to empty handles makes the isNull checks in videoDriver_start open the events
    // again on the next start.
    m_screenEvent = {};
    m_pointerEvent = {};
    changeList = nullptr;
    framebuffer = nullptr;
    framebufferSize = 0;
    frameWidth = 0;
    frameHeight = 0;
}

void DeskDupEngine::videoDriver_start(int, int, int width, int height, bool namedDisplay, int maxFps)
{
    // Reset even when the engine is not ready, so a restart begins counting from 1 either way.
    consumedCounter = 1;
    if (!ready) {
        return;
    }
    const auto& virtualScreen = standin::screen::format();
    // True when the screen's format is unknown or its size differs from the requested one.
    const bool sizeDiffers = !virtualScreen || width != virtualScreen->width || height != virtualScreen->height;
    if (m_StartW8V2 != nullptr) {
        // maxFps becomes a frame interval in milliseconds: 30 gives 1000 / 30 = 33, and 0 or a
        // negative value is clamped to 1, giving 1000.
        if (!m_StartW8V2(sizeDiffers, namedDisplay, uint32_t(1000 / std::max(1, maxFps)))) {
            vnclog(8, StartSignature, "DDengine V2 failed, not supported by Video Driver\n");
            return;
        }
    } else if (!m_StartW8(sizeDiffers)) {
        vnclog(8, StartSignature, "DDengine failed, not supported by Video Driver\n");
        return;
    }
    // Each resource is opened only while still empty, so a start that stopped partway keeps what
    // it already opened and the next start tries only the rest.
    if (m_changeMapping.isNull()) {
        m_changeMapping = standin::mappings::Mapping::open(QString::fromLatin1(ChangeListName));
        if (m_changeMapping.isNull()) {
            return;
        }
        // A list too small for its 2000 records is not used.
        if (m_changeMapping.size() < size_t(ChangeListSize)) {
            m_changeMapping.close();
            return;
        }
        changeList = m_changeMapping.data();
    }
    if (m_framebufferMapping.isNull()) {
        m_framebufferMapping = standin::mappings::Mapping::open(QString::fromLatin1(FramebufferName));
        if (m_framebufferMapping.isNull()) {
            return;
        }
    }
    if (m_screenEvent.isNull()) {
        m_screenEvent = standin::events::Event::open(QString::fromLatin1(ScreenEventName), standin::events::Reset::Manual);
        if (m_screenEvent.isNull()) {
            return;
        }
    }
    if (m_pointerEvent.isNull()) {
        m_pointerEvent = standin::events::Event::open(QString::fromLatin1(PointerEventName), standin::events::Reset::Manual);
        if (m_pointerEvent.isNull()) {
            return;
        }
    }
    // The framebuffer is published only after both events opened, so it stays null after a partial
    // start.
    framebuffer = m_framebufferMapping.data();
    framebufferSize = m_framebufferMapping.size();
    int32_t madeWidth = 0;
    int32_t madeHeight = 0;
    // frameWidth and frameHeight otherwise keep their earlier values, which are 0 after release.
    if (m_FrameSizeW8 != nullptr && m_FrameSizeW8(&madeWidth, &madeHeight)) {
        frameWidth = madeWidth;
        frameHeight = madeHeight;
    }
}

void DeskDupEngine::videoDriver_stop()
{
    if (ready) {
        release();
        m_StopW8();
    }
}

int DeskDupEngine::showCursor()
{
    if (m_ShowCursorW8) {
        m_ShowCursorW8();
    }
    // Always 1, whether or not the library has the cursor function.
    return 1;
}

int DeskDupEngine::hideCursor()
{
    if (m_HideCursorW8) {
        m_HideCursorW8();
    }
    return 1;
}

void DeskDupEngine::lock()
{
    if (m_LockW8) {
        m_LockW8();
    }
}

void DeskDupEngine::unlock()
{
    if (m_UnlockW8) {
        m_UnlockW8();
    }
}

standin::events::Event* DeskDupEngine::screenEvent()
{
    // The pointer refers to a member, so it is valid only while the engine lives and until release
    // resets the event.
    return m_screenEvent.isNull() ? nullptr : &m_screenEvent;
}

standin::events::Event* DeskDupEngine::pointerEvent()
{
    return m_pointerEvent.isNull() ? nullptr : &m_pointerEvent;
}

std::string VideoDriver::SharedFileFolder = "/c:";

VideoDriver::VideoDriver()
{
    osGeneration = GetOsGeneration();
}

VideoDriver::~VideoDriver()
{
    // Makes sure the file mapping is closed and the pointers are cleared when the engine goes.
    videoDriver_stop();
}

void VideoDriver::videoDriver_start(int, int, int width, int height, bool, int)
{
    displayChangeExpected = true;
    consumedCounter = 1;
    sharedMemory = nullptr;
    // Attaching needs the mirror driver's display device, which no display of this system has:
    // on generations 5 and 6 the attach fails before anything is mapped, on newer ones nothing is
    // tried at all.
    const auto format = standin::screen::format();
    if ((osGeneration == 5 || osGeneration == 6) && format) {
        // 24-bit screens are counted as 4 bytes per pixel. For example, 1920x1080 at 32 bits gives
        // 1920 * 1080 * 4 + 56004 = 8350404 bytes.
        const int bitsPerPixel = format->bitsPerPixel == 24 ? 32 : format->bitsPerPixel;
        // For other depths or generations, expectedFileSize keeps its previous value.
        if (bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 32) {
            expectedFileSize = width * height * (bitsPerPixel / 8) + MirrorHeaderSize;
        }
    }
    displayChangeExpected = false;
}

void VideoDriver::videoDriver_stop()
{
    m_fileMapping.close();
    changeList = nullptr;
    sharedMemory = nullptr;
    framebuffer = nullptr;
}

int VideoDriver::ChooseSharedFile() const
{
    const QDir folder(QString::fromStdString(SharedFileFolder));
    const QFileInfo first(folder.filePath(QStringLiteral("video0.dat")));
    const QFileInfo second(folder.filePath(QStringLiteral("video1.dat")));
    const bool haveFirst = first.isFile() && first.isReadable();
    const bool haveSecond = second.isFile() && second.isReadable();
    // When both files exist, a file whose size matches is preferred; if both match, the newer one
    // wins, and a tie goes to 0 because the comparison is strict.
    if (haveFirst && haveSecond) {
        if (first.size() == expectedFileSize) {
            if (second.size() == expectedFileSize) {
                return second.lastModified() > first.lastModified() ? 1 : 0;
            }
            return 0;
        }
        return second.size() == expectedFileSize ? 1 : -1;
    }
    // A single existing file is chosen without checking its size; that is left to
    // videoDriver_memory_GetSharedMemory.
    if (haveFirst) {
        return 0;
    }
    return haveSecond ? 1 : -1;
}

uint8_t* VideoDriver::videoMemory_GetSharedMemory()
{
    const int chosen = ChooseSharedFile();
    if (chosen < 0) {
        vnclog(5, SharedMemorySignature, "Error video.dat \n");
        return nullptr;
    }
    const QDir folder(QString::fromStdString(SharedFileFolder));
    auto mapping =
        standin::mappings::Mapping::mapFile(folder.filePath(chosen == 0 ? QStringLiteral("video0.dat") : QStringLiteral("video1.dat")),
                                            false);
    // A file too small for the change list and the frame would be read past its end.
    if (mapping.isNull() || mapping.size() < size_t(std::max(expectedFileSize, MirrorHeaderSize))) {
        vnclog(5, SharedMemorySignature, "Error video.dat \n");
        return nullptr;
    }
    // The new mapping replaces any earlier one, so the returned pointer is valid until the next
    // call or videoDriver_stop.
    m_fileMapping = mapping;
    return m_fileMapping.data();
}
