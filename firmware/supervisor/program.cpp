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
constexpr uint32_t ERASED_WORD = 0xFFFFFFFF;
constexpr uint32_t ERASED_BYTE = 0xFF;

// How a programming run ends. Every end but run_ok stops the run with its own red message, on
// the line after the run's progress, and without the seal: the checksum word is not written
// (when the seal itself fails, it does not hold the sum). Once the last page is erased, the
// word reads erased; an erase that fails before leaves the rest of the region as it was, and the
// sum of the next check judges it.
enum RunEnd : uint32_t {
    run_ok,
    run_readerr,    // a record could not be read or is not right
    run_eraseerr,   // a page erase reported an error or left bits programmed
    run_writeerr,   // a row or word program reported an error
    run_verifyerr,  // a programmed row or the checksum word reads back otherwise
    run_sumword,    // a record reaches the checksum word
    run_nocode,     // no record of the file lies in the region
    run_noentry,    // the entry word is still erased
};
const char* const run_messages[] = {
    "",
    "\x01\nFile/read error\x07",
    "\x01\nFlash erase error\x07",
    "\x01\nFlash write error\x07",
    "\x01\nFlash verify error\x07",
    "\x01\nRecord over sum word\x07",
    "\x01\nNo code in app area\x07",
    "\x01\nNo code at 9D009000\x07",
};

// Draws an address over the previous one, leaving the cursor where it was.
[[gnu::always_inline]] inline void progress(uint32_t addr) {
    uint32_t x = dispx;
    disphex(addr, 8);
    dispx = x;
}

// Whether the n bytes of flash from physical address `at` (word-aligned, n a multiple of 4)
// read as erased.
bool erased(uint32_t at, uint32_t n) {
    for (uint32_t a = at; a != at + n; a += 4) {
        if (board::flash_word(kseg0(a)) != ERASED_WORD) return false;
    }
    return true;
}

// Whether the flash from physical address `at` holds every byte of want[0..n) that is not
// 0xFF: the bytes a row program was meant to clear bits of.
bool holds(uint32_t at, const uint8_t* want, uint32_t n) {
    for (uint32_t i = 0; i != n; i++) {
        if (want[i] != ERASED_BYTE && board::flash_byte(kseg0(at + i)) != want[i]) return false;
    }
    return true;
}

RunEnd erase_region() {
    for (uint32_t a = APP_BASE; a != APP_END; a += PAGE_SIZE) {
        clearwdt();
        progress(a);
        NVMADDR = a;
        if (!do_flash(NVMOP_PAGE) || !erased(a, PAGE_SIZE)) return run_eraseerr;
    }
    return run_ok;
}

// Programs the current record (inside the region, clear of the checksum word) with one row
// operation per row it touches, and reads each row back. The rest of each row image is 0xFF,
// which leaves the flash there as it is.
RunEnd program_record(uint8_t* flashbuf) {
    uint32_t proglen = hexlen;
    uint32_t rowaddr = hexaddr & (ROW_SIZE - 1);
    const uint8_t* data = hexdata;
    uint32_t* const words = reinterpret_cast<uint32_t*>(flashbuf);
    while (proglen != 0) {
        const uint32_t chunk = rowaddr + proglen <= ROW_SIZE ? proglen : ROW_SIZE - rowaddr;
        for (uint32_t w = 0; w != ROW_SIZE / 4; w++) words[w] = ERASED_WORD;
        // The image is what the row must hold afterwards: each byte of the record ANDed into
        // what the flash holds there, which is erased unless an earlier record overlaps.
        const uint32_t at = hexaddr;
        const uint32_t row = at & ~(ROW_SIZE - 1);
        uint8_t* const image = flashbuf + rowaddr;
        for (uint32_t k = 0; k != chunk; k++) image[k] = data[k] & board::flash_byte(kseg0(at + k));
        data += chunk;
        if ((at & 0xFF) == 0) progress(at);
        NVMADDR = row;
        NVMSRCADDR = board::phys_addr(flashbuf);
        if (!do_flash(NVMOP_ROW)) return run_writeerr;
        if (!holds(at, image, chunk)) return run_verifyerr;
        hexaddr = at + chunk;
        proglen -= chunk;
        rowaddr = 0;  // the rest, at most 127 bytes, goes to the start of the next row
    }
    return run_ok;
}

// Reads on from the record after the App ID record up to the end-of-file record, programming
// every record that lies in the region; then the image must have its entry.
RunEnd program_file(uint8_t* flashbuf) {
    bool landed = false;
    for (;;) {
        clearwdt();
        const HexRec rec = gethexrec();
        if (rec == hexrec_end) break;
        if (rec != hexrec_data) return run_readerr;
        if (hexaddr - APP_BASE < APP_END - APP_BASE) {
            if (hexaddr + hexlen > APP_SUMWORD) return run_sumword;
            const RunEnd end = program_record(flashbuf);
            if (end != run_ok) return end;
            landed = true;
        }
    }
    if (!landed) return run_nocode;
    if (board::flash_word(APP_ENTRY) == ERASED_WORD) return run_noentry;
    return run_ok;
}

// The seal: the sum of the image into the checksum word, read back.
RunEnd seal() {
    dispstring("\n\nDone. Sum=");
    const uint32_t sum = appsum();
    disphex(sum, 8);
    NVMDATA = sum;
    NVMADDR = APP_SUMWORD;
    if (!do_flash(NVMOP_WORD)) return run_writeerr;
    if (appsumword() != sum) return run_verifyerr;
    return run_ok;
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
        const HexRec rec = gethexrec();
        if (rec != hexrec_data && rec != hexrec_end) {
            dispstring("\x01\nRead Err\n\x07");
            state = st_error;
            return;
        }
        if (rec == hexrec_data && hexaddr == APP_IDADDR) {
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
    LATASET = LED;
    dispstring("\x0C" "File: ");
    dispstring(b.loadname);
    dispform("\n\nStart= \x05" "\nEnd=   \x05" "\n\nErasing ", APP_BASE, APP_END);
    RunEnd end = erase_region();
    if (end == run_ok) {
        dispstring(" Done    \nProgram ");
        end = program_file(b.flashbuf);
    }
    if (end == run_ok) end = seal();
    if (end != run_ok) {
        dispstring(run_messages[end]);
        b.state = st_error;
        return;
    }
    b.state = st_verify;
}
