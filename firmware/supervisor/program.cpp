// LOAD and PROGRAM: the App ID check, the confirmation, and the run that erases the application
// region, programs the file's records row by row and seals the region with its checksum word.
// The file is read once, front to back: programming goes on where the check stopped.
#include "board/board.h"
#include "display/display.h"
#include "flash/flash.h"
#include "hex/hex.h"
#include "supervisor/supervisor.h"

namespace {

constexpr uint32_t LED = 1u << 3;

// Draws an address over the previous one, leaving the cursor where it was.
[[gnu::always_inline]] inline void progress(uint32_t addr) {
    uint32_t x = dispx;
    disphex(addr, 8);
    dispx = x;
}

void erase_region() {
    uint32_t a = APP_BASE;
    do {
        clearwdt();
        progress(a);
        NVMADDR = a;
        do_flash(NVMOP_PAGE);
        a += PAGE_SIZE;
    } while (a != APP_END);
}

// Programs the current record (inside the region) with one row operation per row it touches;
// the rest of each row image is 0xFF, which leaves the flash there as it is.
void program_record(uint8_t* flashbuf) {
    uint32_t proglen = hexlen;
    uint32_t rowaddr = hexaddr & (ROW_SIZE - 1);
    uint32_t chunk = rowaddr + proglen <= ROW_SIZE ? proglen : ROW_SIZE - rowaddr;
    uint32_t hexptr = 8;
    for (;;) {
        // A record that runs past the region's end: its tail would fall outside program flash,
        // so it is dropped here and nothing is written at or above APP_END.
        if (hexaddr >= APP_END) return;
        uint32_t* w = reinterpret_cast<uint32_t*>(flashbuf);
        uint32_t* const end = w + ROW_SIZE / 4;
        const uint32_t ones = board::opaque(0xFFFFFFFF);  // built once, outside the loop
        do {
            *w++ = ones;
        } while (w != end);
        // A chunk has at least one byte.
        uint8_t* p = flashbuf + rowaddr;
        uint8_t* e = p + chunk;
        do {
            *p++ = uint8_t(gethex(hexptr, 2));
            hexptr += 2;
        } while (p != e);
        if ((hexaddr & 0xFF) == 0) progress(hexaddr);
        NVMADDR = hexaddr & ~(ROW_SIZE - 1);
        NVMSRCADDR = board::phys_addr(flashbuf);
        do_flash(NVMOP_ROW);
        hexaddr += chunk;
        proglen -= chunk;
        if (proglen == 0) return;
        rowaddr = 0;
        chunk = proglen;
    }
}

}  // namespace

void loadcheck(Boot& b) {
    const char* loadname = b.loadname;
    uint32_t& state = b.state;
    dispstring("\x0C" "Checking ");
    dispstring(loadname);
    dispchar(0x0A);
    fptr = FSfopen(loadname, "r");
    if (!fptr) {
        dispstring("\nProblem opening");
        state = st_error;
        return;
    }
    hexaddrhi = 0;
    for (;;) {
        if (gethexrec() != 0) {
            dispstring("\x01\nRead Err\n\x07");
            state = st_error;
            return;
        }
        if (hexaddr == APP_IDADDR) {
            uint32_t id = gethex(8, 4);
            dispform(id != APP_ID ? "\x01\nWARNING\n\x07" "App code ID mismatch:\nExpecting \x05"
                                    ",\nID in file = \x05"
                                    "\n\nMay be wrong code\nfor this hardware"
                                  : "\nApp code ID OK",
                     APP_ID, id, 4);
            dispstring("\n\n\x03Last chance to\nchange your mind!\x07"
                       "\x80\xAF\x03PROGRAM          EXIT\x07");
            state = st_confirm;
            return;
        }
        if (hexaddrhi != 0x1FC0) {
            dispstring("\nFormat bad:\nNo User ID");
            state = st_error;
            return;
        }
    }
}

void program(Boot& b) {
    uint32_t& state = b.state;
    LATASET = LED;
    dispstring("\x0C" "File: ");
    dispstring(b.loadname);
    dispform("\n\nStart= \x05" "\nEnd=   \x05" "\n\nErasing ", APP_BASE, APP_END);
    erase_region();
    dispstring(" Done    \nProgram ");

    for (;;) {
        clearwdt();
        if (gethexrec() != 0) {
            // The checksum word stays erased, so the next check fails.
            dispstring("\x01\nFile/read error\x07");
            state = st_error;
            return;
        }
        if (hexlen == 0) break;  // the end-of-file record, or any empty record, ends the run
        if (hexaddr - APP_BASE < APP_END - APP_BASE) program_record(b.flashbuf);
    }

    dispstring("\n\nDone. Sum=");
    uint32_t sum = appsum();
    disphex(sum, 8);
    NVMDATA = sum;
    NVMADDR = APP_SUMWORD;
    do_flash(NVMOP_WORD);
    state = st_verify;
}
