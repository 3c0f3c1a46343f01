# Runs the campaign once whole and once in 4 shards, merges the shards' result files and checks
# that the merged table is the whole run's table (its wall-time rows and column widths aside).
#   cmake -DCAMPAIGN=path -DWORK=dir -DARGS="--short;--cpu;mips;--sample;7" -P shards.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(run_campaign out_var)
  execute_process(COMMAND "${CAMPAIGN}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "plover-campaign ${ARGN} exited with ${rc}:\n${out}\n${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# The table without its wall-time rows, one space between columns.
function(comparable text out_var)
  string(REGEX REPLACE "[^\n]*time taken[^\n]*\n" "" text "${text}")
  string(REGEX REPLACE " +" " " text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

run_campaign(whole ${ARGS} --jobs 2 --json "${WORK}/whole.json")
set(files "")
foreach(k 1 2 3 4)
  run_campaign(part ${ARGS} --jobs 2 --shard ${k}/4 --json "${WORK}/shard${k}.json")
  list(APPEND files "${WORK}/shard${k}.json")
endforeach()
run_campaign(merged merge ${files})
comparable("${whole}" a)
comparable("${merged}" b)
if(NOT a STREQUAL b)
  message(FATAL_ERROR "the merged table differs from the whole run's:\n--- whole\n${whole}\n--- merged\n${merged}")
endif()
# A shard left out shows as cases no shard ran, and fails the table.
list(REMOVE_AT files 2)
execute_process(COMMAND "${CAMPAIGN}" merge ${files} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(rc EQUAL 0 OR NOT out MATCHES "chosen cases that no merged shard ran")
  message(FATAL_ERROR "three shards of four merged as if whole (exit ${rc}):\n${out}")
endif()
# The same shard twice is refused.
execute_process(COMMAND "${CAMPAIGN}" merge "${WORK}/shard1.json" "${WORK}/shard1.json" RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "in two shards")
  message(FATAL_ERROR "a shard merged twice: exit ${rc}, ${err}")
endif()
message(STATUS "${merged}")
file(REMOVE_RECURSE "${WORK}")
