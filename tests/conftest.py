"""The test profiles, in one place.

``RAVO_TEST_PROFILE`` names the profile (``default`` when unset, or
``thorough``); tests read it through ``helpers.THOROUGH`` / ``helpers.by_profile``
and the Hypothesis profile of the same name is loaded here, so that every
``settings(...)`` a test builds starts from it. Any other name is refused
before a test runs, rather than silently running the default sweeps.
"""

from __future__ import annotations

import pytest
from hypothesis import settings

from helpers import PROFILE, PROFILES

# Hypothesis: no per-example deadline (a loaded machine must not fail a test)
# and the reproduction blob printed with a failure. Tests that draw examples
# set their own counts and seeds on top of this.
settings.register_profile("default", deadline=None, print_blob=True)
settings.register_profile("thorough", settings.get_profile("default"), max_examples=1000)


def pytest_configure(config: pytest.Config) -> None:
    if PROFILE not in PROFILES:
        raise pytest.UsageError(
            f"RAVO_TEST_PROFILE={PROFILE!r}: the test profiles are {', '.join(PROFILES)}")
    settings.load_profile(PROFILE)


def pytest_report_header(config: pytest.Config) -> str:
    return f"ravo_physics test profile: {PROFILE}, {PROFILES.get(PROFILE, 'unknown')}"
