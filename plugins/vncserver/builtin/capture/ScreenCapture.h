#pragma once

#include <cstdint>
#include <string>

#include "standin/Events.h"
#include "standin/Mappings.h"

// The Windows generation an engine is built on: 10 for 8 and newer, 6 for Vista and 7, 5 for XP
// with service pack 3, 4 for anything older.
int32_t GetOsGeneration();

// A capture engine: an outside component keeps the screen's pixels (framebuffer) and a list of
// the areas it saw change (changeList) in shared memory. An engine whose change list is set runs.
class ScreenCapture
{
public:
    // The change list: a counter, then 2000 records of 28 bytes.
    static constexpr int ChangeListRecords = 2000;
    static constexpr int ChangeRecordSize = 28;
    static constexpr int ChangeListSize = 4 + ChangeListRecords * ChangeRecordSize;

    struct ChangeRecord
    {
        uint32_t type;
        int32_t left;
        int32_t top;
        int32_t right;
        int32_t bottom;
        int32_t x;
        int32_t y;
    };
    static_assert(sizeof(ChangeRecord) == ChangeRecordSize, "change records are 28 bytes");

    ScreenCapture() = default;
    virtual ~ScreenCapture() = default;
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    virtual void videoDriver_start(int x, int y, int width, int height, bool namedDisplay, int maxFps) = 0;
    virtual void videoDriver_stop() = 0;
    virtual int showCursor() = 0;
    virtual int hideCursor() = 0;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual standin::events::Event* screenEvent() = 0;
    virtual standin::events::Event* pointerEvent() = 0;

    // The counter of the change list (0 without one).
    uint32_t Counter() const;
    ChangeRecord Record(int index) const;

    int32_t osGeneration{0};
    uint8_t* sharedMemory{nullptr};
    uint8_t* framebuffer{nullptr};
    uint8_t* changeList{nullptr};
    // Bytes of the framebuffer mapping (0 when unknown).
    size_t framebufferSize{0};
    // The frame's size in pixels as the engine made it (0 when the engine does not tell): the
    // screen's size when it started, which the screen may have left since.
    int32_t frameWidth{0};
    int32_t frameHeight{0};
    uint32_t consumedCounter{0};
    bool displayChangeExpected{false};
    bool ready{false};
};

// The desktop-duplication engine: drives the engine library in the program folder.
class DeskDupEngine : public ScreenCapture
{
public:
    static constexpr char LibraryName[] = "corlan-ddengine.so";
    static constexpr char ChangeListName[] = "{3DA76AC7-62E7-44AF-A8D1-45022044BB3E}";
    static constexpr char FramebufferName[] = "{0E3D996F-B070-4503-9090-198A9DA092D5}";
    static constexpr char ScreenEventName[] = "{3BFBA3A0-2133-48B5-B5BD-E58C72853FFB}";
    static constexpr char PointerEventName[] = "{3A77E11C-B0B4-40F9-BC8B-D249116A76FE}";

    DeskDupEngine();
    ~DeskDupEngine() override;

    void videoDriver_start(int x, int y, int width, int height, bool namedDisplay, int maxFps) override;
    void videoDriver_stop() override;
    int showCursor() override;
    int hideCursor() override;
    void lock() override;
    void unlock() override;
    standin::events::Event* screenEvent() override;
    standin::events::Event* pointerEvent() override;

private:
    void release();

    void* m_library{nullptr};
    bool (*m_StartW8)(bool){nullptr};
    bool (*m_StartW8V2)(bool, bool, uint32_t){nullptr};
    void (*m_StopW8)(){nullptr};
    void (*m_LockW8)(){nullptr};
    void (*m_UnlockW8)(){nullptr};
    void (*m_ShowCursorW8)(){nullptr};
    void (*m_HideCursorW8)(){nullptr};
    bool (*m_FrameSizeW8)(int32_t*, int32_t*){nullptr};
    standin::mappings::Mapping m_changeMapping;
    standin::mappings::Mapping m_framebufferMapping;
    standin::events::Event m_screenEvent;
    standin::events::Event m_pointerEvent;
};

// The mirror display driver engine; this system has no such driver, so it never starts.
class VideoDriver : public ScreenCapture
{
public:
    // The driver's shared files; "c:\" stands for the folder the root of these names lies in.
    static std::string SharedFileFolder;

    VideoDriver();
    ~VideoDriver() override;

    void videoDriver_start(int x, int y, int width, int height, bool namedDisplay, int maxFps) override;
    void videoDriver_stop() override;
    int showCursor() override { return 1; }
    int hideCursor() override { return 1; }
    void lock() override {}
    void unlock() override {}
    standin::events::Event* screenEvent() override { return nullptr; }
    standin::events::Event* pointerEvent() override { return nullptr; }

    // The shared file to map: index 0 ("video0.dat") or 1, or -1 for none.
    int ChooseSharedFile() const;
    uint8_t* videoMemory_GetSharedMemory();

    int32_t expectedFileSize{0};

private:
    standin::mappings::Mapping m_fileMapping;
};
