// The GDI calls the control draws with, over a device context that records them:
// each call on a thread appends one line to that thread's journal, so a test sees
// the exact sequence a drawing made. Region creation and clip selection can be made
// to fail, as they may on a real device when memory runs out.
#pragma once

#include <string>
#include <vector>

#include "platform/win/window_types.h"

struct velmora_dc;
struct velmora_gdi_object;
using HDC = velmora_dc*;
using HGDIOBJ = velmora_gdi_object*;
using HRGN = velmora_gdi_object*;

struct RECTL {
    LONG left, top, right, bottom;
};

inline constexpr int ERROR_REGION = 0;  // GDI's ERROR return of region calls
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
inline constexpr UINT TA_BASELINE = 24;
inline constexpr UINT TA_CENTER = 6;
inline constexpr UINT GDI_ERROR = 0xFFFFFFFFu;

// A rectangular region, or null (journal "CreateRectRgn(l, t, r, b) = rgnN").
HRGN CreateRectRgn(int left, int top, int right, int bottom);
// Selects a copy of `region` as the clip region, or removes the clip region with
// null: SIMPLEREGION, or ERROR_REGION on failure.
int SelectClipRgn(HDC dc, HRGN region);
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
// The previous alignment, or GDI_ERROR.
UINT SetTextAlign(HDC dc, UINT align);
BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length);
BOOL DeleteObject(HGDIOBJ object);
// Saves the context's state: the save level, 0 on failure.
int SaveDC(HDC dc);
BOOL RestoreDC(HDC dc, int saved);

namespace velmora::com {

struct gdi_journal {
    std::vector<std::string> calls;
    bool fail_create_rect_rgn = false;
    bool fail_select_clip_rgn = false;  // only selections of a region, not the removal
    int next_region = 1;                // regions are named rgn1, rgn2... per journal
};

// The calling thread's journal and fault switches.
gdi_journal& thread_gdi_journal();

// A device context that records; freed with delete_recording_dc.
HDC create_recording_dc();
void delete_recording_dc(HDC dc);

// Regions created and not yet deleted on this thread.
int live_regions();

}  // namespace velmora::com
