# `vk-probe`'s parts apart from Vulkan, and the process's own costs they report.
vantorel_test(vk_probe_parts_tests SOURCES vk_probe_parts_test.cpp LIBS vantorel_tools_vk_probe vantorel_wgsl_hook)
vantorel_test(process_metrics_tests SOURCES process_metrics_test.cpp LIBS vantorel_tools_vk_probe)

# `vk-probe`'s link, pixels and background parts and the pixel programs' inputs
# on the newer software driver, with short timers.
vantorel_test(vk_probe_measure_tests SOURCES vk_probe_measure_test.cpp
  LIBS vantorel_tools_vk_probe vantorel_test_support vantorel_shader_cache_writer ${CMAKE_DL_LIBS})
target_compile_options(vk_probe_measure_tests PRIVATE -Wno-missing-field-initializers)
# `vk-probe` as a command over the fixture archive; the whole run waits its real
# 90 s (pixels alone, then the other parts validated), so it runs alone.
vantorel_test(vk_probe_run_tests SERIAL SOURCES vk_probe_run_test.cpp
  LIBS vantorel_test_support vantorel_shader_cache_writer ${CMAKE_DL_LIBS})
add_dependencies(vk_probe_run_tests vantorel-tools)
