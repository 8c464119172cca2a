// Recording device context: state is kept only as far as the recorded calls need
// (text alignment, save level, which regions exist).
#include "platform/com/recording_dc.h"
#include "base/codecs.h"

#include <string>

// A region: id gives its journal name rgnN, and rect is stored but no recorded call reads it.
struct velmora_gdi_object {
    int id;
    RECT rect;
};

struct velmora_dc {
    UINT align = 0;
    int save_level = 0;
};

namespace {

thread_local velmora::com::gdi_journal journal;
thread_local int regions_alive = 0;

// Each line goes to the calling thread's journal, so threads drawing at once keep separate
// sequences.
void record(std::string line) { journal.calls.push_back(std::move(line)); }

std::string rgn(HRGN r) { return r ? "rgn" + std::to_string(r->id) : std::string("null"); }

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    std::string call = "CreateRectRgn(" + std::to_string(left) + ", " + std::to_string(top) + ", " +
                       std::to_string(right) + ", " + std::to_string(bottom) + ")";
    // A forced failure records the call with "= null" and takes no number, so after rgn1 and one
    // failure the next region is still rgn2.
    if (journal.fail_create_rect_rgn) {
        record(call + " = null");
        return nullptr;
    }
    HRGN r = new velmora_gdi_object{journal.next_region++, {left, top, right, bottom}};
    ++regions_alive;
    record(call + " = " + rgn(r));
    return r;
}

int SelectClipRgn(HDC dc, HRGN region) {
    int result = SIMPLEREGION;
    // The failure switch affects only selections of a region. Removing the clip with null fails
    // only for a null context.
    if (!dc || (region && journal.fail_select_clip_rgn)) result = ERROR_REGION;
    record("SelectClipRgn(" + rgn(region) + ") = " + std::to_string(result));
    return result;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
    record("Rectangle(" + std::to_string(left) + ", " + std::to_string(top) + ", " +
           std::to_string(right) + ", " + std::to_string(bottom) + ")");
    return dc ? TRUE : FALSE;
}

UINT SetTextAlign(HDC dc, UINT align) {
    record("SetTextAlign(" + std::to_string(align) + ")");
    if (!dc) return GDI_ERROR;
    UINT old = dc->align;
    dc->align = align;
    return old;
}

BOOL TextOutW(HDC dc, int x, int y, LPCWSTR text, int length) {
    // A null text or a non-positive length records empty text, but the length is recorded as
    // passed.
    std::u16string t(text ? text : u"", text && length > 0 ? static_cast<size_t>(length) : 0);
    record("TextOutW(" + std::to_string(x) + ", " + std::to_string(y) + ", \"" +
           velmora::utf16_to_utf8(t) + "\", " + std::to_string(length) + ")");
    return dc && text ? TRUE : FALSE;
}

BOOL DeleteObject(HGDIOBJ object) {
    record("DeleteObject(" + rgn(object) + ")");
    if (!object) return FALSE;
    delete object;
    // Every deleted object is counted as a region, since regions are the only objects created
    // here.
    --regions_alive;
    return TRUE;
}

int SaveDC(HDC dc) {
    record("SaveDC()");
    return dc ? ++dc->save_level : 0;
}

BOOL RestoreDC(HDC dc, int saved) {
    record("RestoreDC(" + std::to_string(saved) + ")");
    if (!dc || saved == 0) return FALSE;
    // A negative level counts back from the current one. At save level 3, -1 restores level 3 and
    // leaves 2, -3 leaves 0, and -4 fails.
    int level = saved < 0 ? dc->save_level + saved + 1 : saved;
    if (level < 1 || level > dc->save_level) return FALSE;
    dc->save_level = level - 1;
    return TRUE;
}

namespace velmora::com {

gdi_journal& thread_gdi_journal() { return journal; }
HDC create_recording_dc() { return new velmora_dc; }
void delete_recording_dc(HDC dc) { delete dc; }
int live_regions() { return regions_alive; }

}  // namespace velmora::com
