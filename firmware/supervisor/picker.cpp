// The HEX file picker: a list of eight rows of the card's *.HEX files with their dates, a
// highlight moved by buttons 1 and 2, EXIT on button 3 and LOAD on button 4. Nothing is kept in
// memory: every drawing searches the root directory again.
#include "board/board.h"
#include "display/display.h"
#include "supervisor/supervisor.h"

namespace {

constexpr uint32_t LED = 1u << 3;
constexpr uint32_t ATTRMASK = 0x27;  // plain, read-only, hidden, system and archive files

// FAT month number to name; 0 and 13-15 are not months.
const char months[16][4] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                            "Aug", "Sep", "Oct", "Nov", "Dec", "???", "???", "???"};

// One row: the name up to its dot (inverse when highlighted), spaces to x 54, then day, month
// and time. The highlighted entry's 13 name bytes go to loadname as they are.
void listrow(const SearchRec& file, bool highlighted, char* loadname) {
    if (highlighted) {
        dispchar(0x17);
        for (uint32_t j = 0; j < 13; j++) loadname[j] = file.filename[j];
    }
    for (uint32_t j = 0; j < 13 && file.filename[j] != '.'; j++) dispchar(uint8_t(file.filename[j]));
    dispchar(0x16);
    while (dispx < 54) dispchar(' ');
    uint32_t ts = file.timestamp;
    dispx += 4;
    dispdec((ts >> 16) & 0x1F);
    dispx += 2;
    dispstring(months[(ts >> 21) & 0xF]);
    dispx += 4;
    dispdec((ts >> 11) & 0x1F);
    dispchar(':');
    dispdec((ts >> 5) & 0x3F);
    dispy += 12;
    dispchar(0x0D);
}

}  // namespace

void listdraw(Boot& b) {
    SearchRec& file = b.file;
    LATASET = LED;
    b.brnfiles = 0;
    if (FindFirst("*.HEX", ATTRMASK, &file) != 0) {
        dispstring("\x0CNo .HEX files found\n\n\x03\nREMOVE CARD\x07");
        b.state = st_removecard;
        return;
    }
    // The directory may hold up to 65,536 entries: every search step clears the watchdog.
    uint32_t brnfiles = 1;
    while (FindNext(&file) == 0) {
        brnfiles++;
        clearwdt();
    }
    b.brnfiles = brnfiles;

    dispstring("\x83\xA0.HEX files\x03    LOAD\x80\xAF  {         }    EXIT\x1E\x07");
    dispdec(brnfiles);
    if (brnfiles == 1) dispstring("\x8C ");
    dispstring("\x80\xA2");

    FindFirst("*.hex", ATTRMASK, &file);
    uint32_t brscroll = b.brscroll;
    for (uint32_t k = 0; k < brscroll; k++) {
        FindNext(&file);
        clearwdt();
    }
    dispx = 0;
    dispy = 16;
    for (uint32_t i = brscroll;;) {
        listrow(file, i == b.brsel, b.loadname);
        clearwdt();
        if (FindNext(&file) != 0) break;
        i++;
        if (i == brscroll + 8) break;
    }
    b.state = st_listkeys;
}

void listkeys(Boot& b) {
    uint32_t press = butpress;
    if (!press) return;
    uint32_t brsel = b.brsel;
    uint32_t brscroll = b.brscroll;
    if (press & BUT1) {
        if (brsel > 0) brsel--;
        if (brsel < brscroll) brscroll--;
    }
    if ((press & BUT2) && brsel < b.brnfiles - 1) {
        brsel++;
        if (brsel - brscroll >= 8) brscroll++;
    }
    b.brsel = brsel;
    b.brscroll = brscroll;
    if (press & BUT3)
        b.state = st_verify;
    else if (press & BUT4)
        loadcheck(b);
    else
        b.state = st_listdraw;
}
