import os
import tempfile

# Every test run gets its own application-data folder: nothing is written
# into a real home folder and no stale parser table from elsewhere is read.
os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-test-appdata-"))
