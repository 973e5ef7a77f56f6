# Prints the size of KUTAVRIN.COM and the memory it needs, and fails when the
# file has grown past 20 KiB. Run after the link with ELF, COM and NM set.
#
# Memory, counted from the PSP: the PSP and the code up to the data
# segment, then in that segment the data and .bss, the heap that the
# program's own code says it needs (the word heap_need, to which the
# allocator adds a 2-byte header a block) and the stack.
execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)

function(symbol name out)
  string(REGEX MATCH "([0-9a-fA-F]+) [A-Za-z] ${name}\n" found "${symbols}")
  if(NOT found)
    message(FATAL_ERROR "${ELF}: no symbol ${name}")
  endif()
  math(EXPR value "0x${CMAKE_MATCH_1}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

symbol(__code_end code_end)
symbol(__bss_end bss_end)
symbol(heap_need need_at)
symbol(stack_size stack)
file(SIZE ${COM} com_size)

# The word sits in the data, which the file holds from code_end - 100h on,
# linked at offset 10h of the data segment.
math(EXPR offset "${code_end} - 256 + ${need_at} - 16")
file(READ ${COM} bytes OFFSET ${offset} LIMIT 2 HEX)
string(SUBSTRING "${bytes}" 0 2 low)
string(SUBSTRING "${bytes}" 2 2 high)
math(EXPR heap "0x${high}${low}")

math(EXPR code "${code_end} - 256")
math(EXPR memory "${code_end} - 16 + ${bss_end} + ${heap} + ${stack}")
math(EXPR memory_kb "(${memory} + 1023) / 1024")
if(com_size GREATER 20480)
  message(FATAL_ERROR "KUTAVRIN.COM: ${com_size} bytes, more than 20 KiB")
endif()
message(STATUS "KUTAVRIN.COM: ${com_size} bytes; memory needed: ${memory} bytes (${memory_kb} KB):"
               " PSP 256, code ${code}, data and .bss ${bss_end}, heap ${heap}, stack ${stack}")
