dalvira_add_test(NAME unit_fake_audio_player SOURCES test_fake_audio_player.cpp LABEL unit)
# The scripted player held to the contract of the audio player port that the libmpv player meets.
dalvira_add_test(NAME unit_fake_audio_player_contract SOURCES test_fake_audio_player_contract.cpp LABEL unit)
