"""Quick start: import quorvel (training examples follow once fit lands)."""
import quorvel

print("quorvel exports:", quorvel.__all__)
