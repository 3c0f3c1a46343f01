// Intel HEX record reader: reads the open file `fptr` one record at a time into `readbuf`.
//
// readbuf holds the record's text after its colon: length (0-1), address (2-5), type (6-7),
// then two characters per data byte from offset 8, then the two checksum characters. Bytes
// beyond the current record keep what earlier records left there.
//
// A record is taken only when it is right: every character of it a hex digit, its checksum
// matching, its type known. Start-address records (03, 05) and data records without data are
// read and passed over; extended linear address records (04) set hexaddrhi.
#pragma once
#include <stdint.h>

#include "MDD_File_System/FSIO.h"

extern FSFILE* fptr;           // the open HEX file, set by the caller
extern uint8_t readbuf[512];   // text of the current record
extern uint32_t hexaddr;       // full address of the current record
extern uint32_t hexaddrhi;     // upper 16 address bits (extended linear address record)
extern uint32_t hexlen;        // data bytes of the current record
extern uint8_t hexdata[129];   // the current record's data bytes, decoded, then its checksum

// Record types.
inline constexpr uint32_t HEXTYPE_DATA = 0x00;
inline constexpr uint32_t HEXTYPE_END = 0x01;
inline constexpr uint32_t HEXTYPE_SEGSTART = 0x03;  // start segment address (CS:IP)
inline constexpr uint32_t HEXTYPE_ELA = 0x04;       // extended linear address
inline constexpr uint32_t HEXTYPE_LINSTART = 0x05;  // start linear address (EIP)

// What gethexrec found. Everything but hexrec_data and hexrec_end is a read failure.
enum HexRec : uint32_t {
    hexrec_data = 0,      // a data record with data: hexaddr, hexlen and readbuf describe it
    hexrec_readfail = 1,  // the file ended, or a read failed, before a whole record was read
    hexrec_badlen = 2,    // the length field is above 128; the data of the record is not read
    hexrec_badtype = 3,   // a record type the reader does not know; hexlen holds its length
    hexrec_baddigit = 4,  // a character of the record that is not a hex digit
    hexrec_badsum = 5,    // the record's checksum does not match its bytes
    hexrec_badela = 6,    // an extended linear address record whose length is not 2
    hexrec_end = 7,       // the end-of-file record (01): hexaddr and hexlen describe it; its
                          // data, if any, is not for programming
};

// Value of the `len` hex digits at readbuf[start], most significant first; 0xFFFFFFFF as soon
// as one of them is not a hex digit.
uint32_t gethex(uint32_t start, uint32_t len);

// Reads on to the next data record with data or the end-of-file record. Clears the watchdog
// while it skips text between records, so that any amount of it is read through.
HexRec gethexrec();
