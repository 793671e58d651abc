# The file answer: included by engine/CMakeLists.txt after the engine target exists.
target_sources(engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/src/file_answer.cpp)
