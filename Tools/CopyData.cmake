# Copies the data installed beside the programs (SOURCE) into the binary folder (TARGET).
if(EXISTS "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${TARGET}")
endif()
