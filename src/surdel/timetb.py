"""Time helpers."""

__all__ = ["second2str"]


def second2str(seconds):
    """Duration in seconds as "[<d>j ]HH:MM:SS[.mmm]" (milliseconds if any)."""
    millis = int(round(abs(float(seconds)) * 1000))
    sign = "-" if seconds < 0 and millis else ""
    whole, ms = divmod(millis, 1000)
    days, rest = divmod(whole, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    text = "%02d:%02d:%02d" % (hours, minutes, secs)
    if ms:
        text += ".%03d" % ms
    if days:
        text = "%dj %s" % (days, text)
    return sign + text
