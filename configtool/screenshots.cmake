# The screenshot renderer (scripts/screenshots.sh); not installed.
add_executable(ostrapanel_screenshots ${here}/screenshots/RenderScreenshots.cpp)
target_link_libraries(ostrapanel_screenshots PRIVATE ostrapanel_app)
set_target_properties(ostrapanel_screenshots PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
