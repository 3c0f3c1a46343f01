// Intel HEX record reader: reads the open file `fptr` one record at a time into `readbuf`.
//
// readbuf holds the record's text after its colon: length (0-1), address (2-5), type (6-7),
// then two characters per data byte from offset 8, then the two checksum characters. Bytes
// beyond the current record keep what earlier records left there.
#pragma once
#include <stdint.h>

#include "MDD_File_System/FSIO.h"

extern FSFILE* fptr;           // the open HEX file, set by the caller
extern uint8_t readbuf[512];   // text of the current record
extern uint32_t hexaddr;       // full address of the current record
extern uint32_t hexaddrhi;     // upper 16 address bits (extended linear address record)
extern uint32_t hexlen;        // data bytes of the current record

// Value of the `len` hex digits at readbuf[start], most significant first; 0xFFFFFFFF as soon
// as one of them is not a hex digit.
uint32_t gethex(uint32_t start, uint32_t len);

// Reads the next data (00) or end-of-file (01) record, folding extended linear address records
// (04) met on the way into hexaddrhi. Returns 0 when one is ready, 1 when the file ended or a
// read failed first, 2 for a length above 128 (or not hex), 3 for any other record type.
uint32_t gethexrec();
