// The campaign's sweeps. Each builds its inputs once (in the parent, before any worker starts),
// says how many cases it has, and runs one case by its number inside a worker.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app_image.h"
#include "pool.h"
#include "rig.h"
#include "pic32/nvm.h"

namespace campaign {

struct Settings {
    bool long_form = false;
    unsigned jobs = 1;
    RigConfig rig;
    bool verbose = false;  // a replayed case tells what it sees
    size_t sample = 1;     // run every sample-th case of each sweep (1: all)
};

// A card with the given files (name, contents), made by mkfs.fat and mtools.
std::vector<uint8_t> card_with(const std::vector<std::pair<std::string, std::string>>& files);

// --- power cuts ---
struct CutPoint {
    uint64_t op;
    sim::Nvm::CutPhase phase;
};
std::string describe(const CutPoint& c);

struct PowerCutEnv {
    Settings settings;
    TestApp app;      // the file on the card
    TestApp old_app;  // what the region holds, sealed, before the run
    std::vector<uint8_t> card;
    uint32_t app_bytes = 0;
    uint64_t ops = 0;  // flash operations of an uninterrupted run
    std::vector<sim::Nvm::Kind> kinds;  // kind of each of them
};
PowerCutEnv make_powercut_env(const Settings& s, uint32_t app_bytes);
// Runs the load once without a cut, in a worker; fills ops and kinds. False with `why` on failure.
bool measure_run(PowerCutEnv& env, std::string& why);
// One cut during the load, or a first cut during the load and a second during the reload.
Outcome run_powercut(const PowerCutEnv& env, const CutPoint& first, const CutPoint* second);

// --- flash failures ---
// The ways a flash operation is made to fail: an error bit, low voltage, bits left unprogrammed.
std::vector<sim::Nvm::Fault> flash_faults();
// Operation `op` of the programming run fails as `fault` says.
Outcome run_flash_fault(const PowerCutEnv& env, uint64_t op, const sim::Nvm::Fault& fault);

// A card whose block reads flip a bit now and then (seeded), with or without a telling CRC.
Outcome run_bit_flips(const Settings& s, uint64_t seed, bool crc_matches);

// --- large legal cards (tests/support/large_cards.h) ---
size_t large_card_count();
std::string large_card_name(size_t i);
// Lists card `i`, chooses its file (the last row), loads, programs and waits for the start.
Outcome run_large_card(const Settings& s, size_t i);

// --- card removal ---
struct RemovalEnv {
    Settings settings;
    TestApp app;
    std::vector<uint8_t> card;
    uint64_t cmd_load = 0;      // SD commands received before LOAD
    uint64_t cmd_program = 0;   // ... before PROGRAM
    uint64_t cmd_end = 0;       // ... when the run ended
};
RemovalEnv make_removal_env(const Settings& s);
bool measure_commands(RemovalEnv& env, std::string& why);
// Takes the card out just as SD command number `cmd` (counted from power-on) arrives.
Outcome run_removal(const RemovalEnv& env, uint64_t cmd);

// --- hostile input ---
struct HostileCase {
    std::string name;     // what the case is
    std::string hex;      // the file's text
    std::string after_load;     // text the load check must end with on the screen
    // After PROGRAM (only when the check reaches the confirmation): "started", "read error"
    // (File/read error, checksum word erased), "warning" (sealed, but the check fails).
    std::string after_program;
    // Bytes of program flash (physical address, value) that must hold afterwards.
    std::vector<std::pair<uint32_t, uint8_t>> bytes;
};
std::vector<HostileCase> hex_grammar_cases();
Outcome run_hostile_hex(const Settings& s, const HostileCase& c);

struct CardCase {
    std::string name;
    std::vector<uint8_t> image;   // empty: the standard card with a good application
    sim::SdCardOptions opts;
    std::string expect;           // text the screen must show
    bool program = false;         // go on to PROGRAM after the check (faults that strike then)
    std::string expect_after;     // text after PROGRAM
    std::string fault;            // "block" : error_at_block/busy_forever at the file's first data block
};
std::vector<CardCase> corrupt_card_cases(const Settings& s);
Outcome run_card_case(const Settings& s, const CardCase& c);

// --- watchdog margin in FSInit ---
struct MountFault {
    std::string name;
    sim::SdCardOptions opts;
    bool no_card_image = false;  // a card of random bytes instead of a FAT volume
};
std::vector<MountFault> mount_faults();
Outcome run_mount_fault(const Settings& s, const MountFault& f);

}  // namespace campaign
